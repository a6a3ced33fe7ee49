// The page's one cache of contact names for the compose form.
import { api } from '../api';
import { ContactNames } from '../lib/contactNames';

let names: ContactNames | null = null;

export function contactNames(): ContactNames {
  if (!names) names = new ContactNames(async (q) => (await api.suggest(q)).items);
  return names;
}
