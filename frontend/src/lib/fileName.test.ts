import { describe, expect, it } from 'vitest';
import { emlFileName } from './fileName';

describe('emlFileName', () => {
  it.each<[string, string | null, string]>([
    ['the subject', '周报 第 3 周', '周报 第 3 周.eml'],
    ['no subject', null, '邮件.eml'],
    ['only spaces', '   ', '邮件.eml'],
    ['path and control characters', 'a/b\\c:d\r\n*e?', 'a_b_c_d_e_.eml'],
    ['a leading dot does not hide the file', '..secret', 'secret.eml'],
    ['kept short, by characters not bytes', '长'.repeat(100), `${'长'.repeat(80)}.eml`],
  ])('%s', (_n, subject, want) => {
    expect(emlFileName(subject)).toBe(want);
  });
});
