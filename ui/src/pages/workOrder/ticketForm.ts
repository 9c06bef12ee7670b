export const MIN_CONTENT = 6;
export const MAX_CONTENT = 1000;
export const MAX_IMAGES = 5;

export function contentAccepted(content: string): boolean {
  const length = [...content].length;
  return length >= MIN_CONTENT && length <= MAX_CONTENT;
}

/** A choice is taken whole or not at all, so the picture count never passes the limit. */
export function acceptChoice<T>(current: readonly T[], chosen: readonly T[]): T[] | null {
  if (current.length + chosen.length > MAX_IMAGES) return null;
  return [...current, ...chosen];
}

export function ticketForm(
  content: string,
  platform: string,
  version: string,
  images: readonly Blob[],
): FormData {
  const form = new FormData();
  form.append('content', content);
  form.append('platform', platform);
  form.append('version', version);
  for (const image of images) form.append('images[]', image);
  return form;
}
