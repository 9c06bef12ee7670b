// What the demo's account service answers besides its samples. Flags are the service's own
// pictures (a path it answers itself). Node URLs are host and port
// without a scheme: the page adds the scheme of the chosen protocol, the latency test takes the
// address as it is.

/**
 * "WebSocket": the working node. "Three servers": two refusing addresses, then the working one
 * (the attempt dialog counts). "Unreachable": refusing addresses only (the failure dialog).
 */
export function demoLocations(working, refusing) {
  const [deadA, deadB] = refusing;
  return [
    {
      loc_id: 1,
      group_id: 10,
      loc: 'WebSocket',
      group: 'Demo',
      loc_flag_url: '/flags/hk.svg',
      distance: 100,
      node: [{ id: 101, url: working }],
    },
    {
      loc_id: 2,
      group_id: 10,
      loc: 'Three servers',
      group: 'Demo',
      loc_flag_url: '/flags/jp.svg',
      distance: 200,
      node: [
        { id: 201, url: deadA },
        { id: 202, url: deadB },
        { id: 203, url: working },
      ],
    },
    {
      loc_id: 3,
      group_id: 10,
      loc: 'Unreachable',
      group: 'Demo',
      loc_flag_url: '/flags/de.svg',
      distance: 300,
      node: [
        { id: 301, url: deadA },
        { id: 302, url: deadB },
      ],
    },
  ];
}

export function demoNotice() {
  return {
    title: 'Welcome to the demo',
    content: 'Everything here runs on this machine: the account service, the node and the origin.',
  };
}

/**
 * The rule lists: the official one (sends local names direct, everything else through the tunnel)
 * and one own list that sends the demo origin's second address, 127.0.0.2, direct.
 */
export function demoRuleGroups() {
  return [
    {
      id: 1,
      type: 2,
      name: 'official',
      rule_count: 2,
      is_enabled: true,
      rules: 'DOMAIN-SUFFIX,local,DIRECT\nMATCH,PROXY',
    },
    {
      id: 2,
      type: 1,
      name: 'Direct 127.0.0.2',
      rule_count: 1,
      is_enabled: true,
      rules: 'IP-CIDR,127.0.0.2/32,DIRECT',
    },
  ];
}

/** Two tickets, the open one answered by support. */
export function demoTickets() {
  return [
    {
      id: 2,
      content: 'Which location is best for video calls?',
      status: 1,
      created_at: '2026-12-14 09:12:00',
      replies: [
        {
          id: 21,
          content: 'Pick the one with the lowest delay on the node page: "WebSocket" here.',
          is_admin: 1,
        },
      ],
    },
    {
      id: 1,
      content: 'How do I change my password?',
      status: 4,
      statusDetail: 'Closed',
      created_at: '2026-12-01 18:40:00',
      replies: [],
    },
  ];
}

/** Rewards from two friends who signed up with the demo's invite code. */
export function demoRewards() {
  return {
    meta: { inviters: 2, total_duration_days: 6 },
    reward_records: [
      {
        id: 1,
        duration_detail: '3 days',
        type_name: 'alice@example.com',
        created_at: '2026-12-10T10:00:00Z',
      },
      {
        id: 2,
        duration_detail: '3 days',
        type_name: 'bob@example.com',
        created_at: '2026-12-12T16:30:00Z',
      },
    ],
  };
}
