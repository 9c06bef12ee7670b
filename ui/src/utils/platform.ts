import { osBasics } from '@/host';

/** The service's platform text for this system, or null where it has none. */
export function getPlatform(): string | null {
  const { type, arch } = osBasics();
  if (type === 'windows') return 'windows-x64';
  if (type === 'macos') return arch === 'arm' || arch === 'aarch64' ? 'macos-arm64' : 'macos-x64';
  return null;
}
