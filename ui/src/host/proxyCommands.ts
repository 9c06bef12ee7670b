// Stops and starts of the tunnel in the order they were asked for. Every start of the interface
// sends a stop that may answer late; a start asked for meanwhile must reach the host after it,
// or the late stop would end the tunnel the user has just asked for.
import { invoke } from './index';

let stopsAnswered: Promise<unknown> = Promise.resolve();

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
