// Records of the agent's policy commands, as the core names them.

export interface PreviewAllowedCommandMatchRequest {
  command: string;
  rules: string[];
  auto_allow_all_commands: boolean;
  approval_mode: string;
}

export interface CommandMatchPreview {
  command: string;
  matched: boolean;
  matched_rules: string[];
  reason: string;
}

/** One picture made by a code run (Base64 data). */
export interface SandboxImage {
  data: string;
  mime_type: string;
  label?: string | null;
}

/** The outcome of one code run; the page sends it for a Python run (`sandbox_python_result`). */
export interface SandboxResult {
  stdout: string;
  stderr: string;
  exit_code: number;
  images: SandboxImage[];
  execution_ms?: number | null;
  runtime?: string | null;
}

/** A root of the directory policy as the settings show it. */
export interface FileAccessRootEntry {
  path: string;
  name: string;
}

export interface FileAccessPolicy {
  allow_all_directories: boolean;
  default_allowed_roots: FileAccessRootEntry[];
  /** Granted by approvals since the program started. */
  runtime_allowed_roots: FileAccessRootEntry[];
  protected_roots: FileAccessRootEntry[];
  /** Default roots too broad to be written by unasked commands (`/`, the home folder, a folder holding the data folder): read-only in the sandbox. */
  sandbox_read_only_roots: string[];
}
