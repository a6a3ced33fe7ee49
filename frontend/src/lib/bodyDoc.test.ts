// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { bodyDocument, isDarkAware, linkify, scrubLinks } from './bodyDoc';

describe('bodyDocument', () => {
  it('allows remote images only when the service decided so', () => {
    const blocked = bodyDocument('<p>x</p>', { font: 'standard', remoteAllowed: false });
    expect(blocked).toContain("img-src data:;");
    expect(blocked).toContain("default-src 'none'");
    expect(bodyDocument('<p>x</p>', { font: 'large', remoteAllowed: true })).toContain('img-src data: http: https:;');
  });
});

describe('isDarkAware', () => {
  it.each<[string, string, boolean]>([
    ['plain mail', '<p style="color:#333">Hi</p>', false],
    ['styles for dark', '<style>@media (prefers-color-scheme: dark) { body { color: #eee } }</style>', true],
    ['a color-scheme meta naming dark', '<meta name="color-scheme" content="light dark">', true],
    ['a color-scheme meta for light only', '<meta name="color-scheme" content="light">', false],
    ['the words in the text are not styles', '<p>Our dark mode is here</p>', false],
  ])('%s', (_n, html, want) => {
    expect(isDarkAware(html)).toBe(want);
  });
  it('mail not made for dark keeps a white page in the frame', () => {
    expect(bodyDocument('<p>Hi</p>', { font: 'standard', remoteAllowed: false })).toContain('background:#fff');
    expect(bodyDocument('<meta name="color-scheme" content="light dark"><p>Hi</p>', { font: 'standard', remoteAllowed: false })).not.toContain('background:#fff');
  });
});

describe('scrubLinks', () => {
  it('keeps web, mail and in-page links and strips the rest', () => {
    const doc = new DOMParser().parseFromString(
      '<a href="https://a.example/x">1</a><a href=" JavaScript:alert(1)">2</a><a href="mailto:a@b.example">3</a>' +
        '<a href="data:text/html,x">4</a><a href="#top">5</a><a href="//cdn.example/x">6</a>',
      'text/html',
    );
    scrubLinks(doc);
    const hrefs = Array.from(doc.querySelectorAll('a')).map((a) => a.getAttribute('href'));
    expect(hrefs).toEqual(['https://a.example/x', null, 'mailto:a@b.example', null, '#top', '//cdn.example/x']);
    expect(doc.querySelector('a')!.getAttribute('rel')).toBe('noopener noreferrer');
  });
});

describe('linkify', () => {
  it('splits out web addresses and stops at Chinese punctuation', () => {
    expect(linkify('见 https://a.example/x，谢谢')).toEqual([
      { text: '见 ' },
      { text: 'https://a.example/x', href: 'https://a.example/x' },
      { text: '，谢谢' },
    ]);
  });
});
