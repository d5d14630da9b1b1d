import { describe, expect, it } from 'vitest';
import { escapeHtml } from '../../shared/escape';

describe('escapeHtml', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    [0, '0'],
    [42.5, '42.5'],
    ['plain text', 'plain text'],
    [`<a href="x" title='y'>&</a>`, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;'],
    ['&amp; &lt;', '&amp;amp; &amp;lt;'],
  ])('%j -> %j', (value, expected) => {
    expect(escapeHtml(value)).toBe(expected);
  });

  it('keeps a hostile value inside its quoted attribute', () => {
    const value = `" onmouseover="x()" '<b>`;
    const div = document.createElement('div');
    div.innerHTML = `<span title="${escapeHtml(value)}">${escapeHtml(value)}</span>`;
    expect(div.querySelectorAll('*')).toHaveLength(1);
    const span = div.firstElementChild!;
    expect(span.getAttributeNames()).toEqual(['title']);
    expect(span.getAttribute('title')).toBe(value);
    expect(span.textContent).toBe(value);
  });
});
