import { describe, expect, it } from 'vitest';
import { probeable } from './providers';

describe('probeable', () => {
  it.each([
    ['me@example.com', true],
    ['me@mail.example.co.uk', true],
    ['me@velmo.test', true],
    [' me@Example.COM ', true],
    ['me@xn--fiqs8s.cn', true],
    ['me@localdomain', false],
    ['me@127.0.0.1', false],
    ['me@[127.0.0.1]', false],
    ['me@-bad.example.com', false],
    ['me@a..com', false],
    ['me@under_score.com', false],
    ['me@example.com.', false],
    ['me@', false],
    ['@example.com', false],
    ['me@exa mple.com', false],
  ])('%s → %s', (email, want) => {
    expect(probeable(email)).toBe(want);
  });
});
