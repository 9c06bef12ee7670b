// The rule group calls of the account service, as the rule pages send them.
import { call } from '@/api/client';
import type { RuleGroupRecord } from './ruleEntry';

type Id = number | string;

function nameForm(name: string): FormData {
  const form = new FormData();
  form.append('name', name);
  return form;
}

export const ruleApi = {
  list: () =>
    call<{ rules?: RuleGroupRecord[]; help_text?: string }>('/proxy-rule-groups', { auth: true }),
  add: (name: string) =>
    call<{ id?: Id }>('/proxy-rule-groups', { method: 'POST', body: nameForm(name), auth: true }),
  // The service flips its own flag: no body.
  toggle: (id: Id) =>
    call<unknown>(`/proxy-rule-groups/${encodeURIComponent(String(id))}/toggle`, {
      method: 'PUT',
      auth: true,
    }),
  rename: (id: Id, name: string) =>
    call<unknown>(`/proxy-rule-groups/${encodeURIComponent(String(id))}/rename`, {
      method: 'PUT',
      body: nameForm(name),
      auth: true,
    }),
  remove: (id: Id) =>
    call<unknown>(`/proxy-rule-groups/${encodeURIComponent(String(id))}`, {
      method: 'DELETE',
      auth: true,
    }),
  one: (id: Id) =>
    call<{ name?: string; rules?: string }>(
      `/proxy-rule-groups/${encodeURIComponent(String(id))}`,
      { auth: true },
    ),
  saveText: (id: Id, rules: string) =>
    call<unknown>(`/proxy-rule-groups/${encodeURIComponent(String(id))}`, {
      method: 'PUT',
      body: { rules },
      auth: true,
    }),
};
