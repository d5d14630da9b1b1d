// Invite links: the page's own address with "#join=" and a compact offer code in base64url form.
// base64url is standard base64 of the text's UTF-8 bytes with "+" as "-", "/" as "_" and the
// trailing "=" dropped, so the code survives in a fragment and in QR codes without escaping.

const JOIN_MARK = '#join=';

export function encodeBase64Url(text: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// Throws on text that is not base64url, or whose bytes are not UTF-8 text.
export function decodeBase64Url(text: string): string {
  let base64 = text.replace(/-/g, '+').replace(/_/g, '/');
  while (base64.length % 4 !== 0) base64 += '=';
  // atob would skip blanks; a code never holds any, so text with them is not one.
  if (/[^A-Za-z0-9+/=]/.test(base64)) throw new Error('not base64url');
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// The link for a compact offer code, on this page's origin and path.
export function inviteLink(compact: string, where: Pick<Location, 'origin' | 'pathname'> = window.location): string {
  return `${where.origin}${where.pathname}${JOIN_MARK}${encodeBase64Url(compact)}`;
}

// What the joiner typed, pasted or scanned, as a connection code: a link's "#join=" part decoded,
// or, when there is none or it does not decode, the text itself (a compact or JSON code).
export function codeFromJoinText(text: string): string {
  const at = text.indexOf(JOIN_MARK);
  if (at < 0) return text;
  const rest = text.slice(at + JOIN_MARK.length);
  const end = rest.indexOf('&');
  try {
    return decodeBase64Url(end < 0 ? rest : rest.slice(0, end));
  } catch {
    return text;
  }
}

// The base64url text of an address fragment that starts with "#join=", or undefined.
export function joinFragment(hash: string): string | undefined {
  return hash.startsWith(JOIN_MARK) ? hash.slice(JOIN_MARK.length) : undefined;
}
