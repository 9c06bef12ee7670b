import { appDataDir } from '@/host';
import { Rule } from './Rule';

/** Where the core reads the rule file: the application data directory and the file name. */
export async function getRulePath(): Promise<string> {
  return `${await appDataDir()}/${Rule.RuleFileName}`;
}
