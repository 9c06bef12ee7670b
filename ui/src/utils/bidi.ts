// A value placed into a translated sentence (a code, an address, a size) keeps its own order in
// a right-to-left sentence: it is set between the Unicode isolate marks, the text form of <bdi>.
export function isolated(value: string): string {
  return `\u2068${value}\u2069`;
}
