// The desktop helpers: opening folders and addresses with the system's programs, the clipboard.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';

export type OpenTarget = 'file_manager' | 'vscode' | 'cursor' | 'terminal' | 'warp';

/** Opens the folder with the chosen program; the file manager when none is given. */
export function openWorkingDirectory(path: string, target?: OpenTarget): PendingReply<null> {
  return invokeEnvelope('open_working_directory_cmd', { path, target });
}

export function openExternalUrl(url: string): PendingReply<null> {
  return invokeEnvelope('open_external_url_cmd', { url });
}

export function openOfficialWebsite(): PendingReply<null> {
  return invokeEnvelope('open_official_website_cmd', {});
}

export function openMacosScreenRecordingSettings(): PendingReply<null> {
  return invokeEnvelope('open_macos_screen_recording_settings_cmd', {});
}

export function writeClipboardText(text: string): PendingReply<null> {
  return invokeEnvelope('write_clipboard_text_cmd', { text });
}
