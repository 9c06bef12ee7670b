import { decryptResponse as openPayload, hostErrorText } from '@/host';
import { isRecord } from '@/utils/isRecord';
import { DECRYPT_FAILED_PREFIX } from './texts';

export const ENCRYPTED_KEY = 'Okv-X-Encrypted';

/** Opens a {"Okv-X-Encrypted": hex} record through the host and parses the plaintext. */
export async function decryptResponse(record: Record<string, unknown>): Promise<unknown> {
  const payload = record[ENCRYPTED_KEY];
  if (typeof payload !== 'string') throw new Error(`${ENCRYPTED_KEY} is not a text`);
  const plain = await openPayload(payload);
  try {
    return JSON.parse(plain);
  } catch (err) {
    throw new Error(DECRYPT_FAILED_PREFIX + hostErrorText(err), { cause: err });
  }
}

function sameHead(from: Response): ResponseInit {
  return { status: from.status, statusText: from.statusText, headers: from.headers };
}

/**
 * An answer whose body has been parsed here already: the first `json()` hands on that parse
 * instead of parsing the text a second time. The body is still there for `text()`, `clone()` and
 * the rest, and is used up by `json()` as usual; it is made from the text only when one of those
 * asks for it (building a body from a long text costs more than parsing it, and most answers are
 * only ever read by `json()`).
 */
class ParsedResponse extends Response {
  readonly #text: string;
  readonly #parsed: unknown;
  /** `json()` has handed on the parse: the body is used. */
  #handedOn = false;
  #copy: Response | null = null;

  constructor(text: string, from: Response, parsed: unknown) {
    super(null, sameHead(from));
    this.#text = text;
    this.#parsed = parsed;
  }

  /** The answer as a plain response with the body; used up already once the parse went out. */
  #withBody(): Response {
    if (this.#copy === null) {
      this.#copy = new Response(this.#text, sameHead(this));
      if (this.#handedOn) void this.#copy.body?.cancel();
    }
    return this.#copy;
  }

  override get body(): ReadableStream<Uint8Array<ArrayBuffer>> | null {
    return this.#withBody().body;
  }

  override get bodyUsed(): boolean {
    return this.#handedOn || (this.#copy?.bodyUsed ?? false);
  }

  override json(): Promise<unknown> {
    if (this.bodyUsed) return this.#withBody().json();
    this.#handedOn = true;
    if (this.#copy !== null) void this.#copy.body?.cancel();
    return Promise.resolve(this.#parsed);
  }

  override text(): Promise<string> {
    return this.#withBody().text();
  }

  override arrayBuffer(): Promise<ArrayBuffer> {
    return this.#withBody().arrayBuffer();
  }

  override blob(): Promise<Blob> {
    return this.#withBody().blob();
  }

  override bytes(): Promise<Uint8Array<ArrayBuffer>> {
    return this.#withBody().bytes();
  }

  override formData(): Promise<FormData> {
    return this.#withBody().formData();
  }

  override clone(): Response {
    return this.#withBody().clone();
  }
}

/** A body that fails to read as the answer's own body failed. */
function failedBody(err: unknown): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(controller) {
      controller.error(err);
    },
  });
}

/**
 * The response with its body opened when it is encrypted; as it came when anything fails. Its
 * body is read once, here (a copy of a response's body costs more than parsing it), and handed on.
 */
export async function handleEncryptedResponse(response: Response): Promise<Response> {
  const type = response.headers.get('content-type') ?? '';
  if (!type.includes('application/json') || response.body === null) return response;
  let text: string;
  try {
    text = await response.text();
  } catch (err) {
    console.warn('encrypted response left as it is:', hostErrorText(err));
    return new Response(failedBody(err), sameHead(response));
  }
  try {
    const body: unknown = JSON.parse(text);
    if (!isRecord(body) || !(ENCRYPTED_KEY in body))
      return new ParsedResponse(text, response, body);
    return new Response(JSON.stringify(await decryptResponse(body)), sameHead(response));
  } catch (err) {
    console.warn('encrypted response left as it is:', hostErrorText(err));
    return new Response(text, sameHead(response));
  }
}
