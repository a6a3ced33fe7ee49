import { describe, expect, it } from 'vitest';
import { cleanPastedHtml } from './pasteClean';

describe('cleanPastedHtml', () => {
  it('keeps structure and drops what word processors and pages add', () => {
    const word =
      '<meta charset="utf-8"><style>p.MsoNormal{margin:0}</style><!--[if gte mso 9]><xml><w:WordDocument></w:WordDocument></xml><![endif]-->' +
      '<p class="MsoNormal" style="margin:0"><span lang="ZH-CN" style="font-family:SimSun">你好<o:p></o:p></span></p>' +
      '<ul><li style="color:red"><font face="Arial">一</font></li></ul><p><a href="https://x.cn" style="x">链接</a></p>';
    expect(cleanPastedHtml(word)).toBe('<p>你好</p><ul><li>一</li></ul><p><a href="https://x.cn">链接</a></p>');
  });
});
