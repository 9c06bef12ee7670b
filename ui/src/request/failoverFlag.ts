// One failover sequence at a time. The flag belongs to the sequence that took it and only that
// sequence frees it, however it ends; requests that never failed leave it alone.
const POLL_MS = 100;

let owner: symbol | null = null;

export function isFailoverRunning(): boolean {
  return owner !== null;
}

export async function acquireFailover(me: symbol): Promise<void> {
  while (owner !== null && owner !== me) {
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
  owner = me;
}

export function releaseFailover(me: symbol): void {
  if (owner === me) owner = null;
}
