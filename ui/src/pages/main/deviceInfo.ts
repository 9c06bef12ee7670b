import { getOsInfo } from '@/host';

export interface DeviceInfo {
  osType: string;
  clientVersion: string;
  osVersion: string;
  arch: string;
  hostname: string;
  domain: string;
  localLang: string;
}

export async function buildDeviceInfo(
  version: string,
  domain: string,
  locale: string,
): Promise<DeviceInfo> {
  const os = await getOsInfo();
  return {
    osType: os.type,
    clientVersion: version,
    osVersion: os.version,
    arch: os.arch,
    hostname: os.hostname,
    domain,
    localLang: locale,
  };
}
