// Text for XML files. Characters XML 1.0 does not allow at all (most control characters, unpaired
// surrogates) are dropped: one of them would make the whole file unreadable.
const NOT_XML = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
const REPLACEMENTS: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' };

export const xmlChars = (text: string): string => text.replace(NOT_XML, '');

// As element content or a quoted attribute value.
export const escapeXml = (text: string): string => xmlChars(text).replace(/[&<>"']/g, (c) => REPLACEMENTS[c] ?? c);
