export { BusinessType, ConnectionResult, ConnectionType } from './enums';
export { isConnectError } from './connectError';
export { decryptResponse, handleEncryptedResponse } from './encrypted';
export { enhancedFetch, enhancedFetchCore, attemptLimits, pageNavigation } from './enhancedFetch';
export type { RequestBody, RequestOptions } from './enhancedFetch';
export { isFailoverRunning } from './failoverFlag';
export {
  BUILTIN_API_HOSTS,
  getApiBaseUrl,
  getApiHostList,
  initApiHostList,
  setApiHostList,
} from './hostList';
export { getSiteConfigToHash, reportConnectionLog } from './report';
export * from './texts';
