/**
 * The node URL with the scheme of the chosen protocol (a `Protocol` of the usage store, or the text
 * stored for it): QUIC for UDP, WebSocket otherwise.
 */
export function mapServerUrl(url: string, protocol: string): string {
  const scheme = protocol === 'udp' ? 'quic://' : 'wss://';
  if (!url.includes('://')) return scheme + url;
  const parts = url.split('://');
  return parts.length === 2 ? scheme + parts[1] : url;
}

export function mapServerUrls(urls: readonly string[], protocol: string): string[] {
  return urls.map((u) => mapServerUrl(u, protocol));
}
