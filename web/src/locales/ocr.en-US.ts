import type ocrZhCN from './ocr.zh-CN';

// The OCR settings section's texts in English; the keys and placeholders follow the Chinese table.
const ocrEnUS: Record<keyof typeof ocrZhCN, string> = {
  'ocr.intro':
    'Text in images and screenshots is read by the built-in engine only: on this computer, offline. Cloud OCR providers are only kept for later use (they can be exported and imported); reading does not use them now and no image is sent to them.',
  'ocr.add': 'Add provider',
  'ocr.newProvider': 'New OCR provider',
  'ocr.added': 'Provider added',
  'ocr.deleteQuestion': 'Remove the provider “{name}”?',
  'ocr.deleted': 'Provider removed',
  'ocr.madeActive': 'Now the current provider',
  'ocr.makeActive': 'Make current',
  'ocr.active': 'Current',
  'ocr.builtinTag': 'Built-in',
  'ocr.disabled': 'Off',
  'ocr.vendor': 'Provider',
  'ocr.endpoint': 'Endpoint',
  'ocr.docs': 'Documentation',
  'ocr.secretKept': 'Saved; leave empty to keep it',
  'ocr.secretStoredPlaceholder': 'Saved (leave empty to keep)',
  'ocr.cloudNote': 'Keys are stored encrypted on this computer and are not shown again after saving.',
  'ocr.builtinNote': 'Runs on this computer, needs no key and cannot be removed.',
  'ocr.configured': 'Credentials complete',
  'ocr.missing': 'Missing: {fields}',
  'ocr.unreadable': 'The saved keys cannot be decrypted (the master key changed); enter them again',
  'ocr.loadFailed': 'Could not read the OCR settings',
};

export default ocrEnUS;
