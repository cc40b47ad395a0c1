// The file-manager commands. Every path is checked by the core against the folder policy.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type { DirectoryEntryInfo } from '../types/file_manager';

export function listDirectoryEntries(path: string): PendingReply<DirectoryEntryInfo[]> {
  return invokeEnvelope('list_directory_entries', { path });
}

/** Makes the folder `name` inside `path`. */
export function createDirectory(path: string, name: string): PendingReply<null> {
  return invokeEnvelope('create_directory_cmd', { path, name });
}

/** Makes the empty file `name` inside `path`. */
export function createFile(path: string, name: string): PendingReply<null> {
  return invokeEnvelope('create_file_cmd', { path, name });
}

/** Copies the files into `path`; answers with the paths they got there. */
export function importFiles(path: string, sourcePaths: string[]): PendingReply<string[]> {
  return invokeEnvelope('import_files_cmd', { path, sourcePaths });
}

/** Stores a pasted image; answers with its path. */
export function savePastedImage(base64Data: string, mimeType: string): PendingReply<string> {
  return invokeEnvelope('save_pasted_image_cmd', { base64Data, mimeType });
}

/** The image as a data URL for a preview. */
export function readImageThumbnail(path: string): PendingReply<string> {
  return invokeEnvelope('read_image_thumbnail_cmd', { path });
}

export function deleteEntry(path: string): PendingReply<null> {
  return invokeEnvelope('delete_entry_cmd', { path });
}

/** Answers with the entry's new path. */
export function renameEntry(path: string, newName: string): PendingReply<string> {
  return invokeEnvelope('rename_entry_cmd', { path, newName });
}

export function readFileContent(path: string): PendingReply<string> {
  return invokeEnvelope('read_file_content', { path });
}
