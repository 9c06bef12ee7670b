// Where the start-up data's official rule groups are handed to the rule lists. The rule-list
// feature replaces this body (build its entries, write the rule file); until then they are kept.
import { shallowRef } from 'vue';

export const startupRuleGroups = shallowRef<Array<Record<string, unknown>>>([]);

export function applyStartupRuleGroups(rules: Array<Record<string, unknown>>): void {
  startupRuleGroups.value = rules;
}
