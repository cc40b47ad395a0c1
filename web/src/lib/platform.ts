// The system the page runs on, as far as the page needs to know it.

/** True on macOS, the only system with a screen-recording permission to grant. */
export function isMacOS(userAgent: string = navigator.userAgent): boolean {
  return /Macintosh|Mac OS X/.test(userAgent) && !/iPhone|iPad/.test(userAgent);
}
