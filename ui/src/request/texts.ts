// Error texts of the request layer; callers and tests match on them.
export const NO_OPTIMIZED_IP = '没有可用的优选 IP';
export const UNAUTHORIZED = '未授权，请重新登录';
export const DECRYPT_FAILED_PREFIX = '解密响应失败: ';
export const NO_API_HOST = 'no API host available';

export function timeoutText(ms: number): string {
  return `request timeout after ${ms} ms`;
}
