// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { bodyDocument, linkify, scrubLinks } from './bodyDoc';

describe('bodyDocument', () => {
  it('allows remote images only when the service decided so', () => {
    const blocked = bodyDocument('<p>x</p>', { font: 'standard', remoteAllowed: false });
    expect(blocked).toContain("img-src data:;");
    expect(blocked).toContain("default-src 'none'");
    expect(bodyDocument('<p>x</p>', { font: 'large', remoteAllowed: true })).toContain('img-src data: http: https:;');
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
