// The rule lists of this installation and the rule file built from them. One instance, `rule`,
// serves every page.
import { hostErrorText } from '@/host';
import { getToken, writeKey } from '@/utils/storage';
import { EVENT_BUS_KEYS, emitBus } from './eventBus';
import { ruleApi } from './ruleApi';
import { defaultRuleUsedKey, toRuleEntries, type RuleEntry } from './ruleEntry';
import { UtilFsRule } from './utilFsRule';

export const RULE_REFRESH_MS = 86_400_000;

type Id = RuleEntry['id'];

export class Rule {
  static readonly RuleFileName = 'rule.yaml';

  private entries: RuleEntry[] = [];
  private initialized = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  // Writes run one at a time in the order asked for; each builds its text from the entries as
  // they are when it starts, so the newest entries land last and no two writes interleave.
  private writes: Promise<void> = Promise.resolve();

  /** Once per page load: the start-up groups when given, else a load; then the daily refresh. */
  async init(groups?: unknown): Promise<void> {
    if (this.initialized) return;
    this.initialized = true;
    this.timer = setInterval(() => void this.resetRuleList(), RULE_REFRESH_MS);
    if (Array.isArray(groups)) {
      this.entries = toRuleEntries(groups);
      await this.writeFile();
      emitBus(EVENT_BUS_KEYS.RULE_LIST);
    } else {
      await this.resetRuleList();
    }
  }

  async getRuleList(): Promise<RuleEntry[]> {
    if (this.entries.length === 0) await this.resetRuleList();
    return this.list();
  }

  /** The entries held, as copies. */
  list(): RuleEntry[] {
    return this.entries.map((e) => ({ ...e }));
  }

  async resetRuleList(): Promise<void> {
    if (getToken()) {
      try {
        const answer = await ruleApi.list();
        if (answer.code !== 200) throw new Error(`rule lists answered ${answer.code}`);
        this.entries = toRuleEntries(answer.data?.rules);
      } catch (err) {
        console.warn('rule lists not loaded:', hostErrorText(err));
        return;
      }
    }
    await this.writeFile();
    emitBus(EVENT_BUS_KEYS.RULE_LIST);
  }

  async addRule(name: string): Promise<boolean> {
    if (!getToken()) return false;
    const answer = await this.attempt(() => ruleApi.add(name));
    if (answer?.code !== 200) return false;
    const data = answer.data as { id?: Id } | null;
    this.entries.push({
      id: data?.id ?? '',
      name,
      ruleLength: 0,
      used: false,
      isDefault: false,
      rules: '',
    });
    await this.resetRuleList();
    return true;
  }

  async toggleRule(id: Id, used: boolean): Promise<boolean> {
    const entry = this.find(id);
    if (entry?.isDefault) {
      writeKey(defaultRuleUsedKey(id), used ? 'true' : 'false');
      await this.resetRuleList();
      return true;
    }
    if (!getToken()) return false;
    const answer = await this.attempt(() => ruleApi.toggle(id));
    if (answer?.code !== 200) return false;
    const held = this.find(id);
    if (held) held.used = used;
    await this.resetRuleList();
    return true;
  }

  async deleteRule(id: Id): Promise<boolean> {
    if (!getToken()) return false;
    const answer = await this.attempt(() => ruleApi.remove(id));
    if (answer?.code !== 200) return false;
    this.entries = this.entries.filter((e) => String(e.id) !== String(id));
    await this.resetRuleList();
    return true;
  }

  async renameRule(id: Id, name: string): Promise<boolean> {
    if (!getToken()) return false;
    const answer = await this.attempt(() => ruleApi.rename(id, name));
    if (answer?.code !== 200) return false;
    const held = this.find(id);
    if (held) held.name = name;
    await this.resetRuleList();
    return true;
  }

  /** Stops the daily refresh and forgets everything (tests start each case afresh). */
  dispose(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.initialized = false;
    this.entries = [];
    this.writes = Promise.resolve();
  }

  private find(id: Id): RuleEntry | undefined {
    return this.entries.find((e) => String(e.id) === String(id));
  }

  private async attempt<T>(request: () => Promise<T>): Promise<T | null> {
    try {
      return await request();
    } catch (err) {
      console.warn('rule list request failed:', hostErrorText(err));
      return null;
    }
  }

  /** Ends when this write has ended; a failed write is only logged. */
  private writeFile(): Promise<void> {
    const write = this.writes.then(() =>
      UtilFsRule.saveRuleFs(Rule.RuleFileName, this.entries).catch((err: unknown) =>
        console.warn('rule file not written:', hostErrorText(err)),
      ),
    );
    this.writes = write;
    return write;
  }
}

export const rule = new Rule();
