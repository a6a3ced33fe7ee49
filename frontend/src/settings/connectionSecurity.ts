// The connection-security choice of the account forms and the port that goes
// with it: implicit TLS on 993 (IMAP) and 465 (SMTP), STARTTLS on 143 and 587.
// "自动" lets the service find out what the server speaks.
import type { ConnectionSecurity } from '../api';

export const SECURITY_CHOICES: { value: ConnectionSecurity; label: string }[] = [
  { value: 'auto', label: '自动' },
  { value: 'ssl', label: 'SSL/TLS' },
  { value: 'starttls', label: 'STARTTLS' },
];

export function usualPort(kind: 'imap' | 'smtp', security: string): number {
  if (kind === 'imap') return security === 'starttls' ? 143 : 993;
  return security === 'starttls' ? 587 : 465;
}

/** The port text after the security changed: a port that was the old choice's usual one follows the new choice. */
export function portAfterSecurityChange(kind: 'imap' | 'smtp', port: string, from: string, to: string): string {
  const text = port.trim();
  if (text === '' || Number.parseInt(text, 10) === usualPort(kind, from)) {
    return to === 'auto' ? text : String(usualPort(kind, to));
  }
  return port;
}
