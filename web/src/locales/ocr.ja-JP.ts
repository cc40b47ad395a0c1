import type ocrZhCN from './ocr.zh-CN';

// The OCR settings section's texts in Japanese; the keys and placeholders follow the Chinese table.
const ocrJaJP: Record<keyof typeof ocrZhCN, string> = {
  'ocr.intro':
    '画像やスクリーンショットの文字は内蔵エンジンだけで読み取ります（このコンピューター上、オフライン）。クラウド OCR プロバイダーの設定は今後のために保存するだけで（エクスポート・インポート可）、現在の読み取りには使われず、画像も送信されません。',
  'ocr.add': 'プロバイダーを追加',
  'ocr.newProvider': '新しい OCR プロバイダー',
  'ocr.added': 'プロバイダーを追加しました',
  'ocr.deleteQuestion': 'プロバイダー「{name}」を削除しますか？',
  'ocr.deleted': 'プロバイダーを削除しました',
  'ocr.madeActive': '現在のプロバイダーにしました',
  'ocr.makeActive': '現在に設定',
  'ocr.active': '現在',
  'ocr.builtinTag': '内蔵',
  'ocr.disabled': '無効',
  'ocr.vendor': 'プロバイダー',
  'ocr.endpoint': 'エンドポイント',
  'ocr.docs': 'ドキュメント',
  'ocr.secretKept': '保存済み。空欄のままなら変更しません',
  'ocr.secretStoredPlaceholder': '保存済み（空欄で変更なし）',
  'ocr.cloudNote': 'キーはこのコンピューターに暗号化して保存され、保存後は表示されません。',
  'ocr.builtinNote': 'このコンピューター上で動作し、キー不要で削除できません。',
  'ocr.configured': '認証情報は入力済み',
  'ocr.missing': '不足：{fields}',
  'ocr.unreadable': '保存済みのキーを復号できません（マスターキーが変わりました）。もう一度入力してください',
  'ocr.loadFailed': 'OCR 設定を読み込めませんでした',
};

export default ocrJaJP;
