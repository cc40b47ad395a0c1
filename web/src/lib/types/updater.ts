// Records of the update check, as the program names them.

/** A newer release than the running one (the check answers null when there is none). */
export interface UpdateFound {
  available: true;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
}

/** A check that could read no release manifest (offline, say): the page says nothing of it. */
export interface UpdateUnknown {
  available: false;
  error: string;
}
