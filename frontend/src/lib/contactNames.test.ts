import { describe, expect, it } from 'vitest';
import { parseAddresses } from './addresses';
import { ContactNames, withNames, type NameHit } from './contactNames';

const BOOK: NameHit[] = [
  { email: 'lina@x.test', name: '李娜' },
  { email: 'lina.wang@x.test', name: '王丽娜' },
  { email: 'bare@x.test', name: 'bare@x.test' },
  { email: 'noname@x.test', name: '' },
];

/** An address book answering like the suggestion search (substring hits), counting the questions. */
function book(fail = false) {
  const asked: string[] = [];
  const suggest = async (q: string) => {
    asked.push(q);
    if (fail) throw new Error('offline');
    return BOOK.filter((c) => c.email.includes(q.toLowerCase()) || c.name.includes(q));
  };
  return { names: new ContactNames(suggest), asked };
}

describe('contact names', () => {
  it.each([
    ['Lina@X.test', '李娜'],
    ['lina.wang@x.test', '王丽娜'],
    ['bare@x.test', ''],
    ['noname@x.test', ''],
    ['stranger@x.test', ''],
  ])('%s is named %j', async (email, name) => {
    const { names } = book();
    expect(await names.lookup(email)).toBe(name);
    expect(names.name(email)).toBe(name);
  });

  it('asks once per address, and again after the address book failed', async () => {
    const { names, asked } = book();
    await Promise.all([names.lookup('lina@x.test'), names.lookup('LINA@x.test')]);
    await names.lookup('lina@x.test');
    expect(asked).toEqual(['lina@x.test']);

    const down = book(true);
    expect(await down.names.lookup('lina@x.test')).toBe('');
    await down.names.lookup('lina@x.test');
    expect(down.asked).toHaveLength(2);
  });

  it('fills only the addresses without a name and tells who listens', async () => {
    const { names } = book();
    let told = 0;
    names.subscribe(() => told++);
    const filled = await names.fill(parseAddresses('lina@x.test, Boss <lina.wang@x.test>, stranger@x.test'));
    expect(filled).toEqual([
      { name: '李娜', email: 'lina@x.test' },
      { name: 'Boss', email: 'lina.wang@x.test' },
      { name: '', email: 'stranger@x.test' },
    ]);
    expect(told).toBe(1);
  });

  it('leaves a list with nothing to name as it is', () => {
    const list = parseAddresses('A <a@x.test>, b@x.test');
    expect(withNames(list, () => '')).toBe(list);
    expect(withNames(list, (e) => (e === 'b@x.test' ? 'Bee' : 'no'))).toEqual([
      { name: 'A', email: 'a@x.test' },
      { name: 'Bee', email: 'b@x.test' },
    ]);
  });
});
