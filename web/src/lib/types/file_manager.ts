// Records of the file-manager commands, named as the core names them.

export interface DirectoryEntryInfo {
  name: string;
  path: string;
  type: 'folder' | 'file';
  ext: string | null;
  size_bytes: number | null;
  modified_at: string;
}
