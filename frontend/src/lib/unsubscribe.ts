// Which way a 退订 click leaves a mailing list: the list's own one-click
// request first (RFC 8058: nothing for the user to do after), then a mail to
// the list's address, then its web page, which the user opens. Only a page on
// https is opened: an address of another kind from a mail header is not
// followed.
import type { UnsubscribeMethod } from '../api/types';

const ORDER: UnsubscribeMethod[] = ['one_click', 'mailto', 'open_url'];

export function unsubscribeMethod(methods: readonly string[] | undefined): UnsubscribeMethod | null {
  return ORDER.find((m) => methods?.includes(m)) ?? null;
}

/** Whether the method acts for the user (a request or a mail), so it is asked first. */
export function needsConfirmation(method: UnsubscribeMethod): boolean {
  return method !== 'open_url';
}

/** The page to open, or null when it is not an https address. */
export function unsubscribePage(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && !u.username && !u.password ? u.href : null;
  } catch {
    return null;
  }
}
