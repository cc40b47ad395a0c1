// Records of the session export command, named as the core names them.

export interface ExportZvknbRequest {
  session_id: string;
  /** Where to write the file; the core picks a place when it is left out. */
  output_path?: string;
}

export interface ExportZvknbReply {
  path: string;
}
