// Finds the provider preset for an address the way the service does: the text
// after the last "@", trimmed and lower-cased, must be one of a preset's
// domains exactly (sub-domains do not match).
import type { Provider } from '../api/types';
import { domainOf } from './format';

export function matchProvider(email: string, providers: Provider[]): Provider | null {
  const domain = domainOf(email);
  if (!domain) return null;
  return providers.find((p) => p.domains.includes(domain)) ?? null;
}

/**
 * Worth asking the service to probe: a full-looking address whose domain is a
 * host name (the service applies the same rule): dotted labels of letters,
 * digits and inner hyphens, not an IP address, not a single label.
 */
export function probeable(email: string): boolean {
  const t = email.trim();
  const at = t.lastIndexOf('@');
  if (at <= 0 || /\s/.test(t)) return false;
  const domain = t.slice(at + 1).toLowerCase();
  if (!domain || domain.length > 253) return false;
  const labels = domain.split('.');
  if (labels.length < 2) return false;
  if (!labels.every((l) => /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(l))) return false;
  const tld = labels[labels.length - 1];
  return !/^[0-9]+$/.test(tld);
}
