import { buildRuleFileText, type RuleEntry } from './ruleEntry';
import { UtilFs } from './utilFs';

export const UtilFsRule = {
  saveRuleFs(path: string, entries: readonly RuleEntry[]): Promise<void> {
    return UtilFs.saveFile(path, buildRuleFileText(entries));
  },
};
