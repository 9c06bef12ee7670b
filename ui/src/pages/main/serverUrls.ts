import type { Protocol } from '@/stores/usage';

/** The node URL with the scheme of the chosen protocol: QUIC for UDP, WebSocket otherwise. */
export function mapServerUrl(url: string, protocol: Protocol | string): string {
  const scheme = protocol === 'udp' ? 'quic://' : 'wss://';
  if (!url.includes('://')) return scheme + url;
  const parts = url.split('://');
  return parts.length === 2 ? scheme + parts[1] : url;
}

export function mapServerUrls(urls: readonly string[], protocol: Protocol | string): string[] {
  return urls.map((u) => mapServerUrl(u, protocol));
}
