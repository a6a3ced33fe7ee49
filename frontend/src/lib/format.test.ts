import { describe, expect, it } from 'vitest';
import { recipientsLabel, rowPerson } from './format';

describe('who a row names', () => {
  it.each([
    [['李娜 <lina@x.test>', 'bob@x.test'], '给 李娜、bob@x.test'],
    [['李娜 <lina@x.test>', 'Bob <bob@x.test>', 'cy@x.test'], '给 李娜、Bob、cy@x.test'],
    [['a@x.test', 'B <b@x.test>', 'c@x.test', 'D <d@x.test>', 'e@x.test'], '给 a@x.test、B、c@x.test 等 5 人'],
    [['"Wang, Lei" <wl@x.test>'], '给 Wang, Lei'],
    [['lina@x.test', 'LINA@x.test', 'Lina <lina@x.test>'], '给 lina@x.test'],
    [[], '（无收件人）'],
  ])('recipients %j', (recipients, label) => {
    expect(recipientsLabel(recipients)).toBe(label);
  });

  it.each([
    [true, ['李娜 <lina@x.test>'], '给 李娜'],
    [true, undefined, 'Me'],
    [false, ['李娜 <lina@x.test>'], 'Me'],
  ])('outgoing %s with recipients %j', (outgoing, recipients, label) => {
    expect(rowPerson({ sender_name: 'Me', sender_email: 'me@x.test', recipients }, outgoing)).toBe(label);
  });
});
