// The conversation's pictures are asked for once the messages that hold them have been drawn:
// starting 50 requests is a large part of a long conversation's first draw, and its text need
// not wait for them. A picture's address waits in `data-src` until then.

/** Where a picture's address waits (the page's template writes it). */
const PICTURE_SOURCE = 'data-src';

/** Asks for every picture under `root` not yet asked for; gives the pictures still loading. */
export function startPictures(root: ParentNode): HTMLImageElement[] {
  for (const img of root.querySelectorAll<HTMLImageElement>(`img[${PICTURE_SOURCE}]:not([src])`)) {
    img.src = img.getAttribute(PICTURE_SOURCE) ?? '';
  }
  return Array.from(root.querySelectorAll('img')).filter((img) => !img.complete);
}

/** Resolves when each picture has loaded or failed. */
export function picturesSettled(pictures: readonly HTMLImageElement[]): Promise<void> {
  return Promise.all(
    pictures.map(
      (img) =>
        new Promise<void>((resolve) => {
          img.addEventListener('load', () => resolve(), { once: true });
          img.addEventListener('error', () => resolve(), { once: true });
        }),
    ),
  ).then(() => undefined);
}
