// Sample records of the fake account service. Each call builds fresh copies, so a test that
// changes what it got cannot leak into the next answer.

// Flag pictures of the sample locations, served by the service itself under /flags/.
export const FLAGS = {
  hk:
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 24"><rect width="32" height="24" fill="#de2910"/>' +
    '<g fill="#fff" transform="translate(16 12)">' +
    [0, 72, 144, 216, 288]
      .map((a) => `<ellipse cx="0" cy="-4.2" rx="2" ry="3.6" transform="rotate(${a})"/>`)
      .join('') +
    '</g></svg>',
  jp: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 24"><rect width="32" height="24" fill="#fff"/><circle cx="16" cy="12" r="7" fill="#bc002d"/></svg>',
  de: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 24"><rect width="32" height="8" fill="#000"/><rect y="8" width="32" height="8" fill="#dd0000"/><rect y="16" width="32" height="8" fill="#ffce00"/></svg>',
};

/** `flagBase`: the service's own address as the caller reached it ("http://127.0.0.2:18080"). */
export function sampleLocations(nodeUrls, flagBase) {
  const url = (i) => nodeUrls[i % nodeUrls.length] ?? '';
  const flag = (code) => (flagBase ? `${flagBase}/flags/${code}.svg` : '');
  return [
    {
      loc_id: 1,
      group_id: 10,
      loc: 'Hong Kong',
      group: 'Standard',
      loc_flag_url: flag('hk'),
      distance: 800,
      node: [{ id: 101, url: url(0) }],
    },
    {
      loc_id: 2,
      group_id: 10,
      loc: 'Tokyo',
      group: 'Standard',
      loc_flag_url: flag('jp'),
      distance: 2900,
      node: [{ id: 201, url: url(1) }],
    },
    {
      loc_id: 3,
      group_id: 20,
      loc: 'Frankfurt',
      group: 'Premium',
      loc_flag_url: flag('de'),
      node: [{ id: 301, url: url(2) }],
    },
  ];
}

/** The free plan's daily traffic: what `sampleNodeRemain` reports left when nothing is used up. */
export const FREE_DAILY_TRAFFIC = 1073741824;

export function samplePlan(state) {
  return {
    package: { name: state.freePlan ? 'Free' : 'Pro' },
    user_package: {
      name: state.freePlan ? 'Free' : 'Pro',
      is_free: state.freePlan,
      current_period: 'monthly',
      ended_at: state.freePlan ? null : '2027-01-31 00:00:00',
      remaining_time: 0,
    },
    // The free plan's daily traffic, used as far as the allowance says.
    package_effective_data: {
      name: state.freePlan ? 'Free' : 'Pro',
      limit_time_enable: false,
      limit_traffic_enable: state.freePlan,
      time_period: 0,
      traffic_period: 0,
      traffic_limit: state.freePlan ? FREE_DAILY_TRAFFIC : 0,
      used_traffic: state.freePlan && state.allowanceUsedUp ? FREE_DAILY_TRAFFIC : 0,
    },
    node_group_effective_data: [],
  };
}

export function sampleNodeRemain(state) {
  return state.allowanceUsedUp
    ? {
        status: false,
        reason: 'Your allowance for today is used up',
        data: {
          remaining_time: 0,
          remaining_traffic: 0,
          time_period: 0,
          traffic_period: 0,
          is_display_period: true,
        },
      }
    : {
        status: true,
        reason: '',
        data: {
          remaining_time: -1,
          remaining_traffic: state.freePlan ? FREE_DAILY_TRAFFIC : -1,
          time_period: 0,
          traffic_period: 0,
          is_display_period: true,
        },
      };
}

export function sampleUpdate(state) {
  return {
    need_update: state.update !== 'none',
    latest_version: state.update === 'none' ? state.clientVersion : '1.5.0',
    update_description: state.update === 'none' ? '' : 'Faster connections',
    update_info: { force_update: state.update === 'force' },
  };
}

// The `/packages` answer: a free offer (skipped by the pay sheet, its annual price is "0") and
// the paid one, with the period discounts in `site_config`.
export function samplePackages() {
  return {
    packages: [
      {
        id: 1,
        name: 'Free',
        monthly_price: '0',
        quarterly_price: '0',
        semi_annually_price: '0',
        annually_price: '0',
      },
      {
        id: 7,
        name: 'Pro',
        monthly_price: '19.9',
        quarterly_price: '19.9',
        semi_annually_price: '16.9',
        annually_price: '12.5',
        annually_total_price: '149.9',
        is_time_limited: false,
        is_traffic_limited: true,
        time_period: 2,
        time_limit: 0,
        traffic_limit: 107374182400,
        package_node_groups: [
          {
            node_group: { name: 'Premium' },
            is_time_limited: true,
            is_traffic_limited: false,
            time_period: 0,
            traffic_period: 0,
            time_limit: 2,
            traffic_limit: 0,
          },
        ],
      },
    ],
    site_config: {
      monthly_discount: '',
      quarterly_discount: '',
      semi_annually_discount: '0.85',
      annually_discount: '0.8',
    },
  };
}

// The `/user/usage-stat` answer: a week of minutes and bytes per weekday, Monday to Sunday.
export function sampleUsageStat() {
  return {
    node_ip: '10.8.0.1',
    connection_minutes: 62,
    weekly_usage_minutes: '265',
    weekly_usage_traffic_bytes: '1610612736',
    weekly_minutes_chart: { 一: 30, 二: 45, 三: 0, 四: 120, 五: 60, 六: 10, 日: 0 },
    weekly_traffic_bytes_chart: {
      一: 536870912,
      二: 268435456,
      三: 0,
      四: 536870912,
      五: 268435456,
      六: 0,
      日: 0,
    },
    recent_connection_days: 3,
    longest_connection_days: 9,
    longest_once_connection_minutes: 62,
  };
}
