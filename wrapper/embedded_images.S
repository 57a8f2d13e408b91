/* The two files the wrapper carries, as read-only bytes: the kernel library (without its debug
 * sections) and the default kernel configuration. The build passes their paths as
 * PELLAGO_KERNEL_IMAGE and PELLAGO_CONFIG_IMAGE; embedded_images.h declares the symbols. */
    .section .rodata.pellago_images, "a"

    .balign 16
    .globl pellago_kernel_image_begin
    .hidden pellago_kernel_image_begin
pellago_kernel_image_begin:
    .incbin PELLAGO_KERNEL_IMAGE
    .globl pellago_kernel_image_end
    .hidden pellago_kernel_image_end
pellago_kernel_image_end:

    .balign 16
    .globl pellago_config_image_begin
    .hidden pellago_config_image_begin
pellago_config_image_begin:
    .incbin PELLAGO_CONFIG_IMAGE
    .globl pellago_config_image_end
    .hidden pellago_config_image_end
pellago_config_image_end:

    .section .note.GNU-stack, "", @progbits
