import { describe, expect, it } from 'vitest';
import { portAfterSecurityChange, usualPort } from './connectionSecurity';

describe('connection security ports', () => {
  it('moves a usual port along with the choice and leaves a custom one', () => {
    expect(usualPort('imap', 'starttls')).toBe(143);
    expect(usualPort('smtp', 'ssl')).toBe(465);
    const cases: [kind: 'imap' | 'smtp', port: string, from: string, to: string, want: string][] = [
      ['imap', '993', 'ssl', 'starttls', '143'],
      ['smtp', '465', 'auto', 'starttls', '587'],
      ['smtp', '', 'auto', 'ssl', '465'],
      ['smtp', '994', 'auto', 'ssl', '994'],
      ['imap', '143', 'starttls', 'auto', '143'],
    ];
    for (const [kind, port, from, to, want] of cases) expect(portAfterSecurityChange(kind, port, from, to)).toBe(want);
  });
});
