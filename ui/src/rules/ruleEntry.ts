// The interface's copy of a rule group, and the rule file text built from the copies.
import { t } from '@/i18n';
import { DEFAULT_RULE_USED_PREFIX, readKey } from '@/utils/storage';

export const OFFICIAL_RULE_TYPE = 2;

export interface RuleGroupRecord {
  id?: number | string;
  type?: number | string;
  name?: string;
  rule_count?: number;
  is_enabled?: boolean | number | string;
  rules?: string;
  [key: string]: unknown;
}

export interface RuleEntry {
  id: number | string;
  name: string;
  ruleLength: number;
  used: boolean;
  isDefault: boolean;
  rules: string;
}

export function defaultRuleUsedKey(id: RuleEntry['id']): string {
  return `${DEFAULT_RULE_USED_PREFIX}${String(id)}`;
}

function enabled(value: RuleGroupRecord['is_enabled']): boolean {
  if (typeof value === 'string') return value !== '' && value !== '0' && value !== 'false';
  return Boolean(value);
}

export function toRuleEntry(group: RuleGroupRecord): RuleEntry {
  const isDefault = Number(group.type) === OFFICIAL_RULE_TYPE;
  const id = group.id ?? '';
  return {
    id,
    name: isDefault ? t('rules.officialRule') : String(group.name ?? ''),
    ruleLength: Number(group.rule_count ?? 0) || 0,
    // An official list is on unless this installation switched it off.
    used: isDefault ? readKey(defaultRuleUsedKey(id)) !== 'false' : enabled(group.is_enabled),
    isDefault,
    rules: typeof group.rules === 'string' ? group.rules : '',
  };
}

export function toRuleEntries(groups: unknown): RuleEntry[] {
  if (!Array.isArray(groups)) return [];
  return groups
    .filter((g): g is RuleGroupRecord => typeof g === 'object' && g !== null)
    .map(toRuleEntry);
}

/** Own lists first, then the official ones, each in the given order; one line feed between. */
export function buildRuleFileText(entries: readonly RuleEntry[]): string {
  const used = entries.filter((e) => e.used && e.rules !== '');
  const texts = [...used.filter((e) => !e.isDefault), ...used.filter((e) => e.isDefault)].map(
    (e) => e.rules,
  );
  // The core reads the file as UTF-8 without a byte-order mark.
  return texts.join('\n').replace(/^\uFEFF/, '');
}
