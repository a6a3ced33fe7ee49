import { describe, expect, it } from 'vitest';
import { textToHtml } from './WritingHelp';

describe('textToHtml', () => {
  it('makes escaped paragraphs and line breaks of plain text', () => {
    expect(textToHtml('你好 <b>王</b> & 李\n第二行\n\n<script>x</script>')).toBe('<p>你好 &lt;b&gt;王&lt;/b&gt; &amp; 李<br>第二行</p><p>&lt;script&gt;x&lt;/script&gt;</p>');
  });
});
