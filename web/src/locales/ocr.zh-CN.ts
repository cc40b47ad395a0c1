// The OCR settings section's texts in Simplified Chinese (part of the reference catalogue).
const ocrZhCN = {
  'ocr.intro': '识别图片和截图中的文字时只用内置引擎：在本机运行，不联网。云端 OCR 服务商的配置只为以后使用而保存（可导出、导入），现在的识别不会用到它们，图片也不会发往云端。',
  'ocr.add': '添加服务商',
  'ocr.newProvider': '新的 OCR 服务商',
  'ocr.added': '已添加服务商',
  'ocr.deleteQuestion': '删除服务商“{name}”？',
  'ocr.deleted': '已删除服务商',
  'ocr.madeActive': '已设为当前服务商',
  'ocr.makeActive': '设为当前',
  'ocr.active': '当前',
  'ocr.builtinTag': '内置',
  'ocr.disabled': '已停用',
  'ocr.vendor': '服务商',
  'ocr.endpoint': '服务地址',
  'ocr.docs': '查看文档',
  'ocr.secretKept': '已保存；留空则保持不变',
  'ocr.secretStoredPlaceholder': '已保存（留空不变）',
  'ocr.cloudNote': '密钥加密保存在本机，保存后不会再显示。',
  'ocr.builtinNote': '在本机运行，无需密钥，不可删除。',
  'ocr.configured': '认证信息已填写',
  'ocr.missing': '缺少：{fields}',
  'ocr.unreadable': '已保存的密钥无法解密（主密钥已更换），请重新填写',
  'ocr.loadFailed': '读取 OCR 配置失败',
} as const;

export default ocrZhCN;
