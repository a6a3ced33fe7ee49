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

/** Worth asking the service to probe: a full-looking address with a dotted domain. */
export function probeable(email: string): boolean {
  const t = email.trim();
  const at = t.lastIndexOf('@');
  if (at <= 0) return false;
  const domain = t.slice(at + 1);
  const dot = domain.indexOf('.');
  return dot > 0 && dot < domain.length - 1 && !/\s/.test(t);
}
