// Records of the update check, as the program names them.

/** A newer release than the running one (the check answers null when there is none). */
export interface UpdateFound {
  available: boolean;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
}
