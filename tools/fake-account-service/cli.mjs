#!/usr/bin/env node
// node tools/fake-account-service/cli.mjs [--hosts 127.0.0.2,127.0.0.3,127.0.0.4] [--port 18080]
//   [--edge 127.0.0.1:18090] [--node-url quic://127.0.0.1:4433]... [--encrypted] [--no-cors]
//   [--payload-key HEX] [--notice-title T --notice-content C] [--refuse ADDR]... [--hang ADDR]...
import { parseArgs } from 'node:util';
import { FakeAccountService } from './server.mjs';

const { values } = parseArgs({
  options: {
    hosts: { type: 'string', default: '127.0.0.2,127.0.0.3,127.0.0.4' },
    port: { type: 'string', default: '18080' },
    edge: { type: 'string', default: '127.0.0.1:18090' },
    'node-url': { type: 'string', multiple: true },
    encrypted: { type: 'boolean', default: false },
    'no-cors': { type: 'boolean', default: false },
    'payload-key': { type: 'string' },
    'notice-title': { type: 'string' },
    'notice-content': { type: 'string' },
    refuse: { type: 'string', multiple: true },
    hang: { type: 'string', multiple: true },
    help: { type: 'boolean', default: false },
  },
});

if (values.help) {
  console.log('see tools/fake-account-service/README.md');
  process.exit(0);
}

const port = Number(values.port);
const [edgeAddress, edgePortText] = values.edge.split(':');
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error(`--port: not a port: ${values.port}`);
  process.exit(2);
}
const hosts = values.hosts
  .split(',')
  .map((h) => h.trim())
  .filter(Boolean);
for (const h of hosts) {
  if (!/^127\.\d+\.\d+\.\d+$/.test(h)) {
    console.error(`--hosts: only loopback addresses are served: ${h}`);
    process.exit(2);
  }
}

const service = new FakeAccountService({
  hosts,
  port,
  edgeAddress,
  edgePort: Number(edgePortText ?? 0),
  nodeUrls: values['node-url'],
  encrypted: values.encrypted,
  cors: !values['no-cors'],
  payloadKey: values['payload-key'],
  notice: values['notice-title']
    ? { title: values['notice-title'], content: values['notice-content'] ?? '' }
    : null,
});
await service.start();
for (const a of values.refuse ?? []) await service.setHost(a, { mode: 'refuse' });
for (const a of values.hang ?? []) await service.setHost(a, { mode: 'hang' });
console.log(`fake account service: ${service.baseUrls().join(' ')}; edge ${service.edgeUrl()}`);
const stop = () => service.stop().then(() => process.exit(0));
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
