// Attachments of a message or of the composer: their names, thumbnails of images, and a mark on
// files outside the folders attachments may come from.

import { useEffect, useState } from 'react';
import { readImageThumbnail } from '../../lib/commands/file_manager';
import { useI18n } from '../../lib/i18n';
import { isShownImage } from '../../lib/markdown';

import { isImagePath } from './attachmentPaths';

export { isImagePath };

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** True when the path lies inside one of the roots; no roots means every folder is allowed. */
export function isAuthorised(path: string, roots: readonly string[]): boolean {
  if (roots.length === 0) return true;
  return roots.some((r) => {
    const root = r.replace(/[\\/]+$/, '');
    return path === root || path.startsWith(`${root}/`) || path.startsWith(`${root}\\`);
  });
}

const thumbs = new Map<string, Promise<string | null>>();

function thumbnail(path: string): Promise<string | null> {
  let p = thumbs.get(path);
  if (!p) {
    p = readImageThumbnail(path).then((r) => (r.ok && typeof r.data === 'string' && isShownImage(r.data) ? r.data : null));
    thumbs.set(path, p);
  }
  return p;
}

export function AttachmentChip({
  path,
  onRemove,
  unauthorised,
  large,
}: {
  path: string;
  onRemove?: () => void;
  unauthorised?: boolean;
  /** In a sent bubble: the image big enough to be seen. */
  large?: boolean;
}) {
  const { t } = useI18n();
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    if (!isImagePath(path)) return;
    let live = true;
    void thumbnail(path).then((s) => live && setSrc(s));
    return () => {
      live = false;
    };
  }, [path]);
  return (
    <span className={large && src ? 'attachment attachment-large' : 'attachment'} data-attachment={path} data-unauthorised={unauthorised ? '1' : undefined} title={path}>
      {src ? <img src={src} alt="" className="attachment-thumb" /> : <span aria-hidden="true">📎</span>}
      <span className="attachment-name">{baseName(path)}</span>
      {unauthorised && <span className="attachment-warn">{t('composer.unauthorised')}</span>}
      {onRemove && (
        <button type="button" className="attachment-remove" onClick={onRemove} aria-label={t('composer.removeAttachment')}>
          ×
        </button>
      )}
    </span>
  );
}
