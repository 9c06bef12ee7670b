import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { useProxyMode } from '@/composables/useProxyMode';
import { i18n } from '@/i18n';
import { setApiHostList } from '@/request';
import { clearApiHostListForTest } from '@/request/hostList';
import { EVENT_BUS_KEYS, onBus } from '@/rules/eventBus';
import { Rule } from '@/rules/Rule';
import { APP_ROOT } from '../fake-host/fakeHost';
import { FakeAccountService, freshPinia, hostFor, settleRequestLayer, waitFor } from './helpers';

const service = new FakeAccountService({ port: 18331, hosts: ['127.0.0.6'] });
const FILE = `${APP_ROOT}/rule.yaml`;

beforeAll(() => service.start());
afterAll(() => service.stop());
afterEach(() => settleRequestLayer());

let rule: Rule;
let resets: string[];
let offBus: () => void;
beforeEach(async () => {
  await service.reset();
  localStorage.clear();
  localStorage.setItem('token', 'demo-token');
  clearApiHostListForTest();
  setApiHostList(service.baseUrls());
  rule = new Rule();
  resets = [];
  offBus = onBus(EVENT_BUS_KEYS.RULE_LIST, (m) => resets.push(m));
});
afterEach(() => {
  rule.dispose();
  offBus();
});

const group = (
  id: number,
  type: number,
  rules: string,
  is_enabled = true,
  name = `list ${id}`,
) => ({
  id,
  type,
  name,
  rule_count: rules.split('\n').length,
  is_enabled,
  rules,
});

describe('rule file', () => {
  it.each([
    [
      'two own lists, then the official one, in the service order',
      [group(1, 2, 'DOMAIN,official'), group(2, 1, 'DOMAIN,a\nDOMAIN,b'), group(3, 1, 'DOMAIN,c')],
      'DOMAIN,a\nDOMAIN,b\nDOMAIN,c\nDOMAIN,official',
    ],
    [
      'an empty text adds no line',
      [group(2, 1, ''), group(3, 1, 'DOMAIN,c'), group(1, 2, 'DOMAIN,o')],
      'DOMAIN,c\nDOMAIN,o',
    ],
    [
      'own lists switched off leave it',
      [group(2, 1, 'DOMAIN,a', false), group(1, 2, 'DOMAIN,o')],
      'DOMAIN,o',
    ],
    ['all off: an empty file', [group(2, 1, 'DOMAIN,a', false)], ''],
    ['a leading byte-order mark is dropped', [group(2, 1, '\uFEFFDOMAIN,a\n')], 'DOMAIN,a\n'],
  ])('%s', async (_name, groups, expected) => {
    const host = hostFor(service);
    service.state.ruleGroups = groups;
    await rule.resetRuleList();
    expect(host.files.get(FILE)).toBe(expected);
    expect(new TextEncoder().encode(host.files.get(FILE))[0]).not.toBe(0xef);
    expect(resets).toEqual(['resetRuleList']);
  });

  it('the official switch is kept under defaultRuleUsed+id and survives a new instance', async () => {
    const host = hostFor(service);
    service.state.ruleGroups = [group(7, 2, 'DOMAIN,o'), group(8, 1, 'DOMAIN,a')];
    await rule.getRuleList();
    expect(await rule.toggleRule(7, false)).toBe(true);
    expect(localStorage.getItem('defaultRuleUsed7')).toBe('false');
    expect(host.files.get(FILE)).toBe('DOMAIN,a');
    const again = new Rule();
    const entries = await again.getRuleList();
    expect(entries.map((e) => [e.id, e.used, e.isDefault])).toEqual([
      [7, false, true],
      [8, true, false],
    ]);
    again.dispose();
    await rule.toggleRule(7, true);
    expect(localStorage.getItem('defaultRuleUsed7')).toBe('true');
    expect(host.files.get(FILE)).toBe('DOMAIN,a\nDOMAIN,o');
  });

  it('an own toggle is sent without a body; a non-200 answer changes nothing', async () => {
    const host = hostFor(service);
    service.state.ruleGroups = [group(8, 1, 'DOMAIN,a', false)];
    await rule.getRuleList();
    expect(await rule.toggleRule(8, true)).toBe(true);
    const sent = service.log.filter((e) => e.path === '/proxy-rule-groups/8/toggle');
    expect(sent.map((e) => [e.method, e.body, e.headers.authorization])).toEqual([
      ['PUT', '', 'Bearer demo-token'],
    ]);
    expect(rule.list()[0]!.used).toBe(true);
    expect(host.files.get(FILE)).toBe('DOMAIN,a');
    service.state.pathStatus = { '/proxy-rule-groups/8/toggle': 500 };
    const before = resets.length;
    expect(await rule.toggleRule(8, false)).toBe(false);
    expect(rule.list()[0]!.used).toBe(true);
    expect(resets.length).toBe(before);
  });

  it('add, rename and delete send the name as form data and reload the lists', async () => {
    hostFor(service);
    expect(await rule.addRule('Work')).toBe(true);
    expect(rule.list().map((e) => e.name)).toEqual(['Work']);
    const id = rule.list()[0]!.id;
    expect(await rule.renameRule(id, 'Home')).toBe(true);
    const rename = service.log.find((e) => e.path === `/proxy-rule-groups/${id}/rename`)!;
    expect([
      rename.method,
      String(rename.headers['content-type'] ?? '').startsWith('multipart/form-data'),
    ]).toEqual(['PUT', true]);
    expect(rule.list().map((e) => e.name)).toEqual(['Home']);
    expect(await rule.deleteRule(id)).toBe(true);
    expect(rule.list()).toEqual([]);
    expect(resets.length).toBe(3);
  });

  it('without a token nothing is loaded or changed, the file is still written from what is held', async () => {
    const host = hostFor(service);
    localStorage.removeItem('token');
    expect(await rule.addRule('x')).toBe(false);
    await rule.resetRuleList();
    expect(service.log.filter((e) => e.path.startsWith('/proxy-rule-groups'))).toEqual([]);
    expect(host.files.get(FILE)).toBe('');
  });

  it('a failed load keeps entries and file and sends no message', async () => {
    const host = hostFor(service);
    service.state.ruleGroups = [group(2, 1, 'DOMAIN,a')];
    await rule.resetRuleList();
    service.state.pathStatus = { '/proxy-rule-groups': 500 };
    await rule.resetRuleList();
    expect([host.files.get(FILE), resets.length, rule.list().length]).toEqual(['DOMAIN,a', 1, 1]);
  });

  it('start-up groups are written at once; a second init does nothing', async () => {
    const host = hostFor(service);
    await rule.init([group(1, 2, 'DOMAIN,o')]);
    await rule.init([group(2, 1, 'DOMAIN,x')]);
    expect(host.files.get(FILE)).toBe('DOMAIN,o');
    expect(resets).toEqual(['resetRuleList']);
    expect(service.log.filter((e) => e.path === '/proxy-rule-groups')).toEqual([]);
  });

  it('a slow write overlapped by a toggle: writes never overlap and the newest entries land last', async () => {
    const host = hostFor(service, { writeDelayMs: 60 });
    service.state.ruleGroups = [group(1, 2, 'DOMAIN,o'), group(2, 1, 'DOMAIN,a')];
    let writing = 0;
    let overlapped = false;
    const write = host['handlers']['plugin:fs|write_text_file']!;
    host['handlers']['plugin:fs|write_text_file'] = async (args) => {
      writing += 1;
      if (writing > 1) overlapped = true;
      try {
        return await write(args);
      } finally {
        writing -= 1;
      }
    };
    const daily = rule.resetRuleList();
    await waitFor(() => writing === 1, 'the first write to start');
    const toggle = rule.toggleRule(1, false);
    await Promise.all([daily, toggle]);
    expect(overlapped).toBe(false);
    expect(host.files.get(FILE)).toBe('DOMAIN,a');
    expect(resets).toEqual(['resetRuleList', 'resetRuleList']);
  });
});

describe('proxy mode', () => {
  afterEach(() => {
    i18n.global.locale.value = 'en';
  });

  it.each([
    ['zh-CN', true, 2],
    ['en', false, 1],
    ['de', false, 1],
  ] as const)(
    'first use in %s: offered %s, mode %d; a later language change keeps both',
    async (locale, offered, mode) => {
      localStorage.clear();
      i18n.global.locale.value = locale;
      freshPinia();
      const pm = useProxyMode();
      expect([
        pm.allowRuleProxyMode.value,
        pm.currentProxyMode.value,
        pm.isShowProxyRuleSwitch.value,
      ]).toEqual([offered, mode, offered]);
      i18n.global.locale.value = locale === 'zh-CN' ? 'en' : 'zh-CN';
      await nextTick();
      freshPinia();
      const again = useProxyMode();
      expect([again.allowRuleProxyMode.value, again.currentProxyMode.value]).toEqual([
        offered,
        mode,
      ]);
    },
  );

  it('stored mode 2 with the switch off runs global; reset stores 2 or 1', async () => {
    localStorage.clear();
    freshPinia();
    const pm = useProxyMode();
    pm.resetCurrentProxyMode(true);
    expect(pm.currentProxyMode.value).toBe(1);
    pm.allowRuleProxyMode.value = true;
    expect(pm.currentProxyMode.value).toBe(2);
    pm.resetCurrentProxyMode(false);
    expect(pm.currentProxyMode.value).toBe(1);
    await nextTick();
    expect(JSON.parse(localStorage.getItem('proxyMode-v2')!)).toEqual({
      allowRuleProxyMode: true,
      currentProxyMode: 1,
    });
  });
});
