// The application commands the page sends, one typed function each; the other commands of the
// host's table serve other callers and have no function here. Rejections carry the host's own
// error text unchanged.
//
// Stops and starts of the tunnel go in the order they were asked for. Every start of the
// interface sends a stop that may answer late; a start asked for meanwhile must reach the host
// after it, or the late stop would end the tunnel the user has just asked for.
import { invoke } from './bridge';
import type {
  CfProxyRequestArgs,
  IpTestResult,
  OptimizeCloudflareIpArgs,
  ProxyConfig,
} from './contract';

let stopsAnswered: Promise<unknown> = Promise.resolve();

/** Resolves once the host has handed the servers to the tunnel; whether one connected the host
 *  tells by its events ("tunnel-connected", "all-logs"). Send it after `stopsSettled`. */
export async function startProxy(config: ProxyConfig): Promise<void> {
  await invoke('start_proxy', { config });
}

/** Sends stop_proxy; a later `startProxy` waits for its answer. */
export function stopProxy(): Promise<void> {
  const stop = invoke('stop_proxy');
  stopsAnswered = Promise.allSettled([stopsAnswered, stop]);
  return stop.then(() => undefined);
}

/** Resolves once every stop asked for so far has answered, whatever its outcome. */
export async function stopsSettled(): Promise<void> {
  await stopsAnswered;
}

/** Bytes per second. */
export async function getUploadSpeed(): Promise<number> {
  return Number(await invoke<number>('get_upload_speed'));
}

/** Bytes per second. */
export async function getDownloadSpeed(): Promise<number> {
  return Number(await invoke<number>('get_download_speed'));
}

/** Replaces the tunnel's rules with those of the file (a full path). */
export async function enableRouteRule(rulePath: string): Promise<void> {
  await invoke('enable_route_rule', { rulePath });
}

export async function disableRouteRule(): Promise<void> {
  await invoke('disable_route_rule');
}

/** Measures the nodes of a JSON array of {ws_url, param}; each result arrives as a "units-event"
 *  before the answer, the core's reply text. */
export function nodeSpeedTest(jsonStr: string): Promise<string> {
  return invoke<string>('node_speed_test', { jsonStr });
}

/** The domain's edge addresses that answered, best first. */
export function optimizeCloudflareIp(args: OptimizeCloudflareIpArgs): Promise<IpTestResult[]> {
  return invoke<IpTestResult[]>('optimize_cloudflare_ip', { ...args });
}

/** The request sent through the edge address; resolves with a `CfProxyResponse` as JSON text. */
export function cfProxyRequest(args: CfProxyRequestArgs): Promise<string> {
  return invoke<string>('cf_proxy_request', { ...args });
}

/** The plaintext of the hexadecimal form of an encrypted answer. */
export function decryptResponse(encryptedData: string): Promise<string> {
  return invoke<string>('decrypt_response', { encryptedData });
}
