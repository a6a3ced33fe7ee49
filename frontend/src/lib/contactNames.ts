// Names of bare addresses from the address book: a recipient typed as
// lina@x.test, or copied from a message that gave no name, is shown (and
// written) as the contact 李娜. Each address is asked for once per page; the
// address book answers through its suggestion search, whose hits for the full
// address include that address itself when it is a contact.
import type { Address } from './addresses';

export interface NameHit {
  email: string;
  name: string;
}

export type Suggest = (q: string) => Promise<NameHit[]>;

export class ContactNames {
  private names = new Map<string, string>();
  private asking = new Map<string, Promise<string>>();
  private listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly suggest: Suggest) {}

  /** The contact's name as far as known now; '' when it has none or is not looked up yet. */
  name(email: string): string {
    return this.names.get(email.trim().toLowerCase()) ?? '';
  }

  /** The contact's name, '' when the address is no contact (or the address book did not answer). */
  lookup(email: string): Promise<string> {
    const key = email.trim().toLowerCase();
    const known = this.names.get(key);
    if (known !== undefined) return Promise.resolve(known);
    let pending = this.asking.get(key);
    if (!pending) {
      pending = this.suggest(key).then(
        (hits) => {
          const hit = hits.find((h) => h.email.trim().toLowerCase() === key);
          const name = hit && hit.name.trim().toLowerCase() !== key ? hit.name.trim() : '';
          this.names.set(key, name);
          this.asking.delete(key);
          if (name) this.changed();
          return name;
        },
        () => {
          // Asked again next time: the address book may answer then.
          this.asking.delete(key);
          return '';
        },
      );
      this.asking.set(key, pending);
    }
    return pending;
  }

  /** The list with a contact's name on every address that has none. */
  async fill(list: Address[]): Promise<Address[]> {
    await Promise.all(list.filter((a) => !a.name).map((a) => this.lookup(a.email)));
    return withNames(list, (email) => this.name(email));
  }

  subscribe = (on: () => void): (() => void) => {
    this.listeners.add(on);
    return () => this.listeners.delete(on);
  };

  /** Changes whenever a name was learnt (for useSyncExternalStore). */
  snapshot = (): number => this.version;

  private changed() {
    this.version += 1;
    for (const on of this.listeners) on();
  }
}

/** Names the addresses that have none by nameOf ('' leaves one bare); the
 * same array when nothing changed. */
export function withNames(list: Address[], nameOf: (email: string) => string): Address[] {
  let changed = false;
  const out = list.map((a) => {
    const name = a.name ? '' : nameOf(a.email);
    if (!name) return a;
    changed = true;
    return { ...a, name };
  });
  return changed ? out : list;
}
