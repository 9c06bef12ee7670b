import { hostErrorText, invoke } from '@/host';
import { DECRYPT_FAILED_PREFIX } from './texts';

export const ENCRYPTED_KEY = 'Okv-X-Encrypted';

/** Opens a {"Okv-X-Encrypted": hex} record through the host and parses the plaintext. */
export async function decryptResponse(record: Record<string, unknown>): Promise<unknown> {
  const plain = await invoke<string>('decrypt_response', { encryptedData: record[ENCRYPTED_KEY] });
  try {
    return JSON.parse(plain);
  } catch (err) {
    throw new Error(DECRYPT_FAILED_PREFIX + hostErrorText(err));
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The response with its body opened when it is encrypted; unchanged when anything fails. */
export async function handleEncryptedResponse(response: Response): Promise<Response> {
  const type = response.headers.get('content-type') ?? '';
  if (!type.includes('application/json') || response.body === null) return response;
  try {
    const body: unknown = await response.clone().json();
    if (!isRecord(body) || !(ENCRYPTED_KEY in body)) return response;
    const opened = await decryptResponse(body);
    return new Response(JSON.stringify(opened), {
      status: response.status,
      statusText: response.statusText,
      headers: response.headers,
    });
  } catch (err) {
    console.warn('encrypted response left as it is:', hostErrorText(err));
    return response;
  }
}
