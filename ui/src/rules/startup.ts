// Where the start-up data's rule groups reach the rule lists.
import { hostErrorText } from '@/host';
import { rule } from './Rule';

export function applyStartupRuleGroups(rules: Array<Record<string, unknown>>): void {
  rule
    .init(rules)
    .catch((err: unknown) => console.warn('rule lists not initialised:', hostErrorText(err)));
}
