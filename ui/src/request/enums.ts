export const ConnectionType = { CF_DIRECT: 1, CF_OPTIMIZED: 2, DIRECT: 3 } as const;
export type ConnectionType = (typeof ConnectionType)[keyof typeof ConnectionType];

export const ConnectionResult = { FAILED: 1, SUCCESS: 2 } as const;
export type ConnectionResult = (typeof ConnectionResult)[keyof typeof ConnectionResult];

export const BusinessType = { WSS: 1, API: 2 } as const;
export type BusinessType = (typeof BusinessType)[keyof typeof BusinessType];
