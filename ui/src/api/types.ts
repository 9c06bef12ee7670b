// Records of the account service as the interface reads them. Fields the pages do not read are
// left open (index signatures) rather than guessed.

/** The answer envelope of every path. */
export interface ApiEnvelope<T = unknown> {
  code: number;
  data: T;
  message: string;
}

export interface ServerNode {
  id: number | string;
  url: string;
  [key: string]: unknown;
}

export const NodeSelectionType = {
  NORMAL: 'normal',
  MIN_DELAY: 'min_delay',
  MIN_DISTANCE: 'min_distance',
} as const;
export type NodeSelectionType = (typeof NodeSelectionType)[keyof typeof NodeSelectionType];

export interface ServerLocation {
  loc_id: number | string;
  group_id: number | string;
  loc: string;
  group: string;
  loc_flag_url?: string;
  distance?: number;
  node: ServerNode[];
  /** Latency from the node test, kept by the interface. */
  delay?: number | null;
  /** Marked as favourite, kept by the interface. */
  is_star?: boolean;
  /** Set when a location is chosen through a selection entry. */
  selectionType?: NodeSelectionType;
  [key: string]: unknown;
}

export interface CurrentNode {
  loc_id: ServerLocation['loc_id'];
  group_id: ServerLocation['group_id'];
}

export interface UserPackage {
  name?: string;
  is_free?: boolean;
  current_period?: string;
  ended_at?: string | null;
  remaining_time?: number;
  [key: string]: unknown;
}

export interface PlanRecord {
  package?: { name?: string; [key: string]: unknown };
  user_package?: UserPackage;
  package_effective_data?: Record<string, unknown>;
  node_group_effective_data?: Array<Record<string, unknown>>;
  [key: string]: unknown;
}

export interface NodeLimitRecord {
  remaining_time?: number;
  remaining_traffic?: number;
  time_period?: number;
  traffic_period?: number;
  is_display_period?: boolean;
  [key: string]: unknown;
}

export interface SiteConfig {
  ApiHost?: string | string[];
  InviteRewardDays?: string;
  [key: string]: unknown;
}

export interface Notice {
  title?: string;
  content?: string;
  [key: string]: unknown;
}

export interface ProxyRuleGroups {
  rules?: Array<Record<string, unknown>>;
  [key: string]: unknown;
}

export interface IndexInitData {
  site_config: SiteConfig;
  proxy_rule_groups: ProxyRuleGroups;
  notice?: Notice | null;
  [key: string]: unknown;
}

export interface UpdateInfo {
  need_update?: boolean;
  latest_version?: string;
  update_description?: string;
  update_info?: { force_update?: boolean };
  [key: string]: unknown;
}

export interface UserRecord {
  email?: string;
  [key: string]: unknown;
}
