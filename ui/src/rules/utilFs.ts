import { writeAppDataText } from '@/host';

// The host replaces the whole file through a temporary file and a rename, so a reader never
// sees half of it.
export const UtilFs = {
  /** Writes the text (as UTF-8) to the path taken relative to the application data directory. */
  saveFile(path: string, text: string): Promise<void> {
    return writeAppDataText(path, text);
  },
};
